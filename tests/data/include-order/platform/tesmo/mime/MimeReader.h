// Allowed: MIME includes the foundation and the providers below it, also
// from the foundation's sub-folders.
#include "foundation/Chaine.h"
#include "foundation/process/Leftovers.h"
#include "platform/tesmo/providers/MapiManager.h"
