// The X11 platform of the keyboard daemon: the display ":0" and its Screen
// Saver extension's idle time.
#ifndef AUXILIARY_KBDDLINUX_H
#define AUXILIARY_KBDDLINUX_H

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "Kbdd.h"

class KbddLinux : public KbddGeneric {
  public:
    KbddLinux() {}
    ~KbddLinux() override;
    void init_x_kbdd() override;
    void checkKeyboard() override;

    Display *open_display();
    void init_x_screen_saver_ext();
    // 1 when there was input within the last polling interval.
    int active();

  private:
    Display *_display = nullptr;
    int _screen = 0;
    Window _root_window = 0;
    int _connected = 0;
    unsigned long _idle_time = 2147483647UL;
    int _poll_count = 0;
    int _polls_per_update = 24;
    XScreenSaverInfo *_saver_info = nullptr;
};

#endif
