// Test helper of the monitor's daemon tests: a private X display for the
// suite and a one-machine cluster (munge, the negotiator and the schedd
// programs) that this process, and the commands it runs, talk to, with the
// panes set up as the tests expect them.
#ifndef MIROZ_MONITOR_MONITORCLUSTERFIXTURE_H
#define MIROZ_MONITOR_MONITORCLUSTERFIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "coremz/config/MzConfig.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "miroz_monitor/XvfbDisplay.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"
#include "testing/MzTestCluster.h"

class MonitorClusterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        display = new mztest::XvfbDisplay();
        ASSERT_TRUE(display->ok());
        display->use();
    }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }

    // Starts the cluster with the configuration's settings and the
    // administration file's extra stanzas (write_config's arguments),
    // points MIROZ_CONFIG, the cluster options and PATH (the commands
    // first) at it, reads the configuration (once for the process), and
    // sets up the panes: the administrator's view, the columns, the job
    // filter and sort, no prompts, the messages at debug_flags handed to
    // collect.
    void startCluster(const std::string &settings, const std::string &admin,
                      void (*collect)(const char *), int debug_flags) {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config(settings, admin);
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
        setenv("PATH", (commands_dir + ":" + old_path).c_str(), 1);
        ASSERT_NE(nullptr, cluster.start(negotiator_path, {"-f"}));
        ASSERT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                         "MIROZ_NEGOTIATOR STARTING UP", 10000));
        ASSERT_NE(nullptr, cluster.start(schedd_path, {"-f"}));
        ASSERT_TRUE(
            cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 20000));
        MyUserName = current_login_name();
        static bool configured = false;
        MzConfig *first = nullptr;
        if (!configured) {
            first = MzConfig::current();
            config("", 0);
        }
        configured = true;
        ASSERT_TRUE(init_params(false));
        // The process object brings its own configuration.
        if (first != nullptr && MzConfig::installed() != first) delete first;
        Is_Tressik_Administrator = 1;
        DebugFlags = debug_flags;
        ExternDprintfRoutine = collect;
        for (int i = 0; i < COLUMNS; i++) {
            column_len[i] = columns[i].width;
            column_label[i] = columns[i].heading;
        }
        app_data.prompt = False;
        app_data.job_filter = 9;
        app_data.job_sort = 0;
        app_data.job_sort_2nd = 16;
    }

    // This process's environment as it was before startCluster.
    void leaveCluster() {
        ExternDprintfRoutine = nullptr;
        setenv("PATH", old_path.c_str(), 1);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        delete MzError::takePending();
    }

  public:
    static inline const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
    static inline const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
    static inline const std::string commands_dir = MIROZ_BINARY_DIR "/commands";

  protected:
    static inline mztest::XvfbDisplay *display = nullptr;
    mztest::TestCluster cluster;
    std::string old_path;
};

#endif
