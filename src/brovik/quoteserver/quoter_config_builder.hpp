// Writes the terminal's quote-server file (userdata_mini/users/zoquoterconfig.xml under a root folder)
// for tests.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brovik::zodata::testkit {

struct QuoterEntry {
    std::optional<std::string> quotertype = "0";
    std::optional<std::string> address;
    std::optional<std::string> port;
    std::optional<std::string> username = "user";
    std::optional<std::string> password = "secret";
};

// Absent fields are left out of the element. Returns the file's path.
std::filesystem::path write_quoter_config(const std::filesystem::path& root,
                                          const std::vector<QuoterEntry>& servers);
std::filesystem::path quoter_config_path(const std::filesystem::path& root);

}  // namespace brovik::zodata::testkit
