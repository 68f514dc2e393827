#include "lib/utils/model/status/status.h"
