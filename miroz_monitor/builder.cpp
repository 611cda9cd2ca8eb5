#include "miroz_monitor/builder.h"

// NOT BUILT: the job builder and its dialogs come later.
void Build_Dialogue() {}
