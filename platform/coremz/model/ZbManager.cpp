/*
 * Finds the bridge library and its configuration, loads the library at run time and publishes its
 * functions through atomic pointers. The daemon calls configure first; initializeZb then reads
 * those settings, checks the configuration file, opens the library, looks up the functions, fills
 * in the machine and sets the active flag last. The settings strings are shared under one lock,
 * while the two flags and the pointers are atomics.
 */
#include "coremz/model/ZbManager.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "coremz/model/ZbMachine.h"
#include "coremz/runtime/debug.h"

#define ZB_BRIDGE_POINTER(name) std::atomic<decltype(&::name)> name##_p{nullptr};
// Defines one null pointer per listed function, such as rm_get_ZB_p. The same list drives the
// declarations and the lookup in initializeZb, so a function added there is handled in all three
// places. Naming a function inside decltype takes only its type and needs no link to the library.
ZB_BRIDGE_FUNCTIONS(ZB_BRIDGE_POINTER)
#undef ZB_BRIDGE_POINTER

std::atomic<bool> ZbManager::enabled{false};
std::atomic<bool> ZbManager::active{false};

namespace {

// Guards both strings below; the readers hand out copies made while it is held.
std::mutex settings_lock;
std::string library_setting, config_setting;

const char *default_library() {
#ifdef MIROZ_ZBRIDGE_LIBRARY
    return MIROZ_ZBRIDGE_LIBRARY;
#else
    return "libmzzbridge.so";
#endif
}

// Gives the text after "key=" on the first line that starts with it, so "MACHINE_NAME=zb1" yields
// "zb1". The match is exact from the first column: a leading blank or a space before the equals
// sign makes the line not count. Without a match the result is empty and found keeps its value.
std::string config_value(const std::string &file, const char *key, bool &found) {
    std::ifstream in(file);
    std::string line, k = std::string(key) + "=";
    while (std::getline(in, line))
        if (line.compare(0, k.size(), k) == 0) {
            found = true;
            return line.substr(k.size());
        }
    return std::string();
}

}  // namespace

void ZbManager::configure(bool on, const string &library, const string &config) {
    {
        std::lock_guard<std::mutex> hold(settings_lock);
        library_setting = library.data();
        config_setting = config.data();
    }
    // Stored after the strings, so a thread that sees Zorbane enabled also finds the settings
    // given with it.
    enabled.store(on);
}

string ZbManager::bridgeLibrary() {
    std::lock_guard<std::mutex> hold(settings_lock);
    // An empty setting selects the default; an empty configuration has no such fallback and makes
    // initializeZb fail.
    return library_setting.empty() ? string(default_library()) : string(library_setting.c_str());
}

string ZbManager::bridgeConfig() {
    std::lock_guard<std::mutex> hold(settings_lock);
    return string(config_setting.c_str());
}

int ZbManager::initializeZb(ZbMachine *machine) {
    const string library = bridgeLibrary(), config = bridgeConfig();
    if (config.length() == 0) {
        dprintfx(D_ALWAYS,
                 "ZB: ERROR - ZORBANE_BRIDGE_CONFIG is not set; the bridge cannot be loaded\n");
        return 1;
    }
    {
        // Opened only to report an unreadable file by name here; the block closes it again.
        std::ifstream probe(config.data());
        if (!probe) {
            dprintfx(D_ALWAYS, "ZB: ERROR - cannot read the bridge configuration %s: %s\n",
                     config.data(), std::strerror(errno));
            return 1;
        }
    }
    // The bridge finds its control system through its configuration.
    const char *now = std::getenv("ZORBANE_BRIDGE_CONFIG");
    // Done before the library is opened, so its code finds the variable already in place.
    if (now == nullptr || std::strcmp(now, config.data()) != 0)
        ::setenv("ZORBANE_BRIDGE_CONFIG", config.data(), 1);
    // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
    // library's names from being used to resolve others.
    void *handle = ::dlopen(library.data(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Reading dlerror clears it, so the text is fetched once and kept.
        const char *why = ::dlerror();
        dprintfx(D_ALWAYS, "ZB: ERROR - cannot load the bridge library %s: %s\n", library.data(),
                 why ? why : "unknown error");
        return 1;
    }
    // The lookup goes on after a failure, so one run logs each function that is lacking.
    bool missing = false;
#define ZB_BRIDGE_POINTER(name)                                                                \
    {                                                                                          \
        void *f = ::dlsym(handle, #name);                                                      \
        if (f == nullptr) {                                                                    \
            dprintfx(D_ALWAYS, "ZB: ERROR - the bridge library %s lacks %s\n", library.data(), \
                     #name);                                                                   \
            missing = true;                                                                    \
        } else {                                                                               \
            name##_p.store(reinterpret_cast<decltype(&::name)>(f));                            \
        }                                                                                      \
    }
    ZB_BRIDGE_FUNCTIONS(ZB_BRIDGE_POINTER)
#undef ZB_BRIDGE_POINTER
    // The library stays loaded: the pointers may be in use on other
    // threads, and a second load of the same library gives the same
    // functions.
    if (missing) return 1;
    // Without a machine the bridge is still loaded and made active.
    if (machine != nullptr) {
        const std::string file = config.data();
        bool found = false;
        machine->name = config_value(file, "MACHINE_NAME", found).c_str();
        string *images[] = {&machine->mloader_image,       &machine->cnode_image,
                            &machine->linux_image,         &machine->ramdisk_image,
                            &machine->cn_load_image,       &machine->ion_load_image,
                            &machine->linux_mloader_image, &machine->linux_cn_load_image,
                            &machine->linux_ion_load_image};
        // Paired with the images above by position, so both arrays and the loop's 9 must change
        // together. A key absent from the file empties its image.
        const char *keys[] = {"MLOADER_IMAGE",       "CNODE_IMAGE",         "LINUX_IMAGE",
                              "RAMDISK_IMAGE",       "CN_LOAD_IMAGE",       "ION_LOAD_IMAGE",
                              "LINUX_MLOADER_IMAGE", "LINUX_CN_LOAD_IMAGE", "LINUX_ION_LOAD_IMAGE"};
        for (int i = 0; i < 9; i++) *images[i] = config_value(file, keys[i], found).c_str();
    }
    // Comes last, so a thread that sees the flag set finds the pointers filled. A failure returns
    // earlier and leaves the flag as it was.
    setZbActive(true);
    return 0;
}
