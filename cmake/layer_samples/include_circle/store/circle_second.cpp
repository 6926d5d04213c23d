#include "store/circle_second.h"

#include "store/circle_third.h"
