/*
 * Builds the QuoterConfig/QuoterServers tree in memory, one QuoterServer per entry in the given
 * order, and saves it where quoter_config_path points, so a test that spoils the file by hand hits
 * the same path.
 */
#include "brovik/quoteserver/quoter_config_builder.hpp"

#include <pugixml.hpp>
#include <stdexcept>

namespace brovik::zodata::testkit {
namespace fs = std::filesystem;

fs::path quoter_config_path(const fs::path& root) {
    return root / "userdata_mini" / "users" / "zoquoterconfig.xml";
}

fs::path write_quoter_config(const fs::path& root, const std::vector<QuoterEntry>& servers) {
    pugi::xml_document doc;
    pugi::xml_node list = doc.append_child("QuoterConfig").append_child("QuoterServers");
    for (const auto& s : servers) {
        pugi::xml_node node = list.append_child("QuoterServer");
        auto set = [&](const char* name, const std::optional<std::string>& v) {
            // An empty string still writes an empty attribute; only nullopt leaves it out.
            if (v) node.append_attribute(name).set_value(v->c_str());
        };
        set("quotertype", s.quotertype);
        set("address", s.address);
        set("port", s.port);
        set("username", s.username);
        set("password", s.password);
    }
    const fs::path file = quoter_config_path(root);
    // save_file creates no folders, so they must exist first.
    fs::create_directories(file.parent_path());
    if (!doc.save_file(file.c_str())) throw std::runtime_error("cannot write " + file.string());
    return file;
}

}  // namespace brovik::zodata::testkit
