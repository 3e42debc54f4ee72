// Texts shared between the strategy runner and the market-data side.
#pragma once
#include <string>

namespace brovik::zodata_config {

// The strategy's client guid; "" until the strategy runner sets it.
std::string client_guid();
void set_client_guid(std::string guid);

}  // namespace brovik::zodata_config
