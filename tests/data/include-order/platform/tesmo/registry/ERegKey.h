// Planted: the settings store including the message classes.
#include "message/PyloMsg.h"
