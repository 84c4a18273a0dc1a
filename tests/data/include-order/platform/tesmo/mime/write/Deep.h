// Planted: a file of a sub-folder of MIME including the session above it.
#include "platform/tesmo/ESession.h"
