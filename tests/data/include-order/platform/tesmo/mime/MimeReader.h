// Allowed: MIME includes the foundation and the providers below it.
#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MapiManager.h"
