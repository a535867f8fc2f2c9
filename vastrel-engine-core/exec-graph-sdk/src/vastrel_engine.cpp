// Definitions of the C interface live in the modules of this folder.
#include "vastrel_engine.h"
