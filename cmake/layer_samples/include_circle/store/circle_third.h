#pragma once

#include "store/circle_first.h"
