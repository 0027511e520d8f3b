#pragma once
// Model names across the two naming schemes the service meets: the preset ids of the presets
// file and the model names of the Kelvo API. Both tables are constants, built before main runs
// and only read afterwards, by any number of request threads.

#include <map>
#include <string>
#include <vector>

#include "kelvo/types.h"

namespace app {

// Known other names of a model, keyed by one of its names; the order of the aliases is the
// order in which they are tried. No alias appears in two entries, not even ignoring case.
extern const std::map<std::string, std::vector<std::string>> modelNameAliases;

// Preset id -> the model name the Kelvo API knows, for the presets shipped with the service.
// Ids missing here are sent to the Kelvo API as they are.
extern const std::map<std::string, std::string> presetToKelvoName;

// One statistics answer indexed by name: every record under its name lower-cased and then under
// its name exactly as reported, later records replacing earlier ones under the same key.
using StatsIndex = std::map<std::string, kelvo::ModelStatus>;
StatsIndex buildStatsIndex(const std::vector<kelvo::ModelStatus>& stats);

// The statistics record that belongs to a preset, or the empty record when none does. Tries, in
// order: the id exactly, the id lower-cased, the aliases of the id's own alias entry, the
// aliases of an entry that lists the id (ignoring case), and finally any index key that equals
// the id once both are lower-cased and "-" and "." become "_".
kelvo::ModelStatus lookupModelStats(const std::string& presetID, const StatsIndex& byName);

}  // namespace app
