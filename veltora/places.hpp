#pragma once
// French places: the department and region of a place text, the regions that the chosen
// places cover, and the reason to give for an offer outside them. Only whole regions are
// compared; a place that cannot be located never discards an offer.
#include "veltora/json.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltora::places {

using Json = json::Json;

struct Region {
  std::string_view name;
  std::vector<std::string_view> codes;  // department codes, leading zeros included
};

// The 18 regions in their lookup order.
extern const std::vector<Region> REGIONS;
// Department code → region name.
std::optional<std::string_view> region_of(std::string_view code);
// (folded name with hyphens as blanks, region name), in the order of REGIONS.
extern const std::vector<std::pair<std::string, std::string_view>> REGION_BY_NAME;
// (folded city name, department code).
extern const std::vector<std::pair<std::string_view, std::string_view>> CITIES;

// text::fold, its white-space runs as one blank, trimmed.
std::string fold(std::string_view text);
inline std::string fold(const std::string& text) { return fold(std::string_view(text)); }
inline std::string fold(const char* text) { return fold(std::string_view(text)); }
inline std::string fold(const std::optional<std::string>& text) { return text ? fold(*text) : std::string(); }

// The remote-work pattern (télétravail, remote, à distance, 100 %) anywhere in the text.
bool mentions_remote(std::string_view text);

std::optional<std::string> department(std::string_view place);
std::optional<std::string> region(std::string_view place);

// The department an offer's place stands in, for telling apart offers that look alike:
// department(), else a code leading the text ("17 - Saint-Pierre-d'Oléron"), else a piece
// that is a department's name ("Puy-de-Dôme, Auvergne-Rhône-Alpes"). None when the place
// names no department (empty, "France", a region alone) or mentions remote work.
std::optional<std::string> offer_department(std::string_view place);

// The regions the [preferences] places cover; none when no filter applies (no places,
// remote "full", "France…", or a place that cannot be located).
std::optional<std::set<std::string>> allowed_regions(const Json& preferences);

// The reason to discard an offer at that location, or none.
std::optional<std::string> outside(const std::optional<std::string>& location, const std::optional<std::string>& title,
                                   const Json& preferences);

}  // namespace veltora::places
