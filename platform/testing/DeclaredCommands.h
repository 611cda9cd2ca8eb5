// Checks a daemon's command table against the core's declarations: the
// table serves exactly the codes the declarations say the daemon accepts.
// Codes of the daemon's own that the core's table does not list (local
// order codes) are not looked at.
#ifndef MZTEST_DECLAREDCOMMANDS_H
#define MZTEST_DECLAREDCOMMANDS_H

#include <gtest/gtest.h>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"

namespace mztest {

inline int declared_count(MzReceiver receiver) {
    int n = 0;
    for (int i = 0; i < command_table_size(); i++)
        if (command_decl_at(i).accepted_from[receiver] != MZ_SENDER_NONE) n++;
    return n;
}

inline void expect_serves_declared_codes(const CommandTable &table, MzReceiver receiver) {
    for (int i = 0; i < command_table_size(); i++) {
        const MzCommandDecl &d = command_decl_at(i);
        bool declared = d.accepted_from[receiver] != MZ_SENDER_NONE;
        EXPECT_EQ(declared, table.lookup(d.code) != nullptr)
            << receiver_name(receiver) << " code " << d.code << " (" << d.enumerator << ")"
            << (declared ? " is declared but not served" : " is served but not declared");
    }
}

}  // namespace mztest

#endif
