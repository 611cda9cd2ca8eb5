#include "commands/MzstatusAdapterListing.h"

#include <algorithm>
#include <vector>

#include "commands/MzqFormat.h"
#include "commands/MzstatusRecord.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzMachine.h"

void CreateAdapterStatusLong(MzMachine *m, ADAPTER_STATUS_LONG *r) {
    r->machine_name = m->name().data();
    std::vector<std::string> entries;
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
         a = m->adapter_list._list.next(cur)) {
        if (a->adapterName() == nullptr || *a->adapterName() == '\0') continue;
        std::string entry = std::string(a->text().data()) + "\n";
        if (std::find(entries.begin(), entries.end(), entry) == entries.end())
            entries.push_back(entry);
    }
    r->adapter_text = VectorStringToChar3(entries, 0);
}

std::string DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG *r) {
    if (r == nullptr)
        return mzqMsg(15, 74, "%s",
                      "==============================================================="
                      "================\n");
    return std_format("%s\n", r->machine_name.c_str()) +
           std_format("%s\n", r->adapter_text.c_str());
}
