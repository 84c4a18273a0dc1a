// Planted: a folder the table does not name.
#include "foundation/Chaine.h"
