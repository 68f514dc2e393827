#include "lib/oauth/definitions/definitions.h"
