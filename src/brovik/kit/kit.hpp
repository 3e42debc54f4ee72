#pragma once
// The broker kit package: its version text and the start that the first load of any kit module
// runs (the version, then the update notice, whose every failure is swallowed).
//
// Settings (environment, read at the package start):
//   NORVANE_BROVIK_INDEX_URL  address of the package index document; empty switches the update
//                             check off (tests do this or point it at a loopback server);
//                             unset means kDefaultIndexUrl.
//   NORVANE_BROVIK_DOC_SITE   base address of the kit's documentation site (kDefaultDocSite).

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

namespace brovik::kit {

inline constexpr std::string_view kVersion = "brovik_250516";
inline constexpr std::string_view kDefaultIndexUrl = "https://pypi.org/pypi/brovik/json";
inline constexpr std::string_view kDefaultDocSite = "https://docs.brovik.com";
inline constexpr std::string_view kIndexUrlSetting = "NORVANE_BROVIK_INDEX_URL";
inline constexpr std::string_view kDocSiteSetting = "NORVANE_BROVIK_DOC_SITE";

// The package's version attribute: empty until the package start, then kVersion.
std::string version();

// Runs once per process (later calls return at once); never throws.
void package_start();

// The update notice for `package_name`: reads the installed version, GETs the index document at
// `index_url` (http or https) within `timeout`; a status other than 200 stops silently. Writes to
// `out` a new-version notice with the download notes address, or the getting-started address when
// the installed version is the latest. Throws on any failure (the package start swallows them).
void check_for_update(const std::string& package_name, const std::string& index_url, std::ostream& out,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
// With the settings: the index address (none: no check) and standard output.
void check_for_update(const std::string& package_name);

// The installed version from the package metadata beside the kit library; throws when missing.
std::string installed_version(const std::string& package_name);

namespace testkit {
// How many times the package start has run its body in this process (0 or 1).
int start_count();
}  // namespace testkit

}  // namespace brovik::kit
