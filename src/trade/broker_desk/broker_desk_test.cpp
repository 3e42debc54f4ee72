#include "trade/broker_desk/broker_desk.hpp"
