#pragma once
// The terminal's security-type ids (ZO_GE_... and the pledge repurchase terms), generated from
// brovik_constants.def.

#include "brovik/zoconstant/zostocktype_table.hpp"
