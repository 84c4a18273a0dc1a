// Planted: a data class including the session above it.
#include "platform/tesmo/ESession.h"
