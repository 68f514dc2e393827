#include "auth/model/model.h"
