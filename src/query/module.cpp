// Load and unload hooks of the library. They only log: nothing is set up at
// load time and nothing is released at unload, since every lookup opens and
// closes what it needs by itself.
#include "internal.h"

__attribute__((constructor)) static void ModuleAttach() {
    mrlogprintf(5, KX_LOG_TAG, "kxmsgreg32 ModuleAttach: entry\n");
    mrlogprintf(5, KX_LOG_TAG, "kxmsgreg32 ModuleAttach: exit\n");
}

__attribute__((destructor)) static void ModuleDetach() {
    mrlogprintf(5, KX_LOG_TAG, "kxmsgreg32 ModuleDetach: entry\n");
    mrlogprintf(5, KX_LOG_TAG, "kxmsgreg32 ModuleDetach: exit\n");
}
