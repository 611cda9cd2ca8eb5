// The process object of the commands, the graphical interface and the
// submit call: a process frame without listeners or signal handlers, made
// once per program by ApiProcess::create.
#ifndef COREMZ_APIPROCESS_H
#define COREMZ_APIPROCESS_H

#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/string.h"

class StartupCheck;

class ApiProcess : public MzNetProcess {
  public:
    // The process object, made on the first call (later calls return it).
    // With read_config non-zero the first call also reads the configuration;
    // MzNetProcess::theConfig stays null when it cannot be read.
    static ApiProcess *create(int read_config);
    // Reads the configuration (again), holding the configuration lock for
    // write. 0; when no configuration could be read it throws an MzError
    // (severity 1) saying why. A failed re-read keeps the configuration
    // read before.
    static int reconfig(ApiProcess *process, int flags);
    static ApiProcess *theApiProcess;

    ~ApiProcess() override;

    // Commands neither listen nor take signals.
    void startThreads() override {}
    void set_sigs() override {}
    const char *myName() override;
    const char *netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return 0; }
    const string &get_debugflags() override { return _debug_flags; }
    int get_max_log_size() override { return 65536; }
    int get_max_logbuffer_size() override { return 0; }
    int get_trunc_on_open() override { return 0; }
    MzConfig *allocateConfig() override;
    void handleSigint() override {}
    void handleSigterm() override {}
    void handleSighup() override {}

    // The local host's official name (also in OfficialHostname).
    const string &hostName() const { return _host_name; }
    // The central manager the command talks to: the first of
    // CENTRAL_MANAGERS unless set otherwise.
    const string &cmHostName() const { return _cm_host_name; }
    void setCmHostName(const string &name) { _cm_host_name = name; }
    void setDebugFlags(const string &flags) { _debug_flags = flags; }
    // The start-up check of the configuration read (null until one was
    // read); owned by the process object.
    StartupCheck *startupCheck() const { return _startup_check; }
    // The process-wide quiet switch (for example a command's -q).
    static int silent;

  protected:
    ApiProcess();
    void do_init_params() override;

  private:
    string _host_name;
    string _cm_host_name;
    string _debug_flags;
    StartupCheck *_startup_check = nullptr;
};

#endif
