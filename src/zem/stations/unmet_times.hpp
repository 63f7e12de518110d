#pragma once
// Stations whose observations meet no time of a model's values: times are
// paired exactly, so a network that stamps its hours at hh:30 (a time zone
// of +9:30 recording whole local hours) beside an hourly model gets no pair
// at all. Found from a table of both sides keyed by station and time, and
// said in one warning per comparison.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "zem/data/table.hpp"

namespace zem::stations {

// A station whose observations meet no model time, and how close they come:
// the least distance from one of its observed times to one of the model's
// times at the station.
struct UnmetStation {
    std::string site_id;
    Duration off{0};
};

// The stations of `table` (keyed by "site_id" and "time": times, or texts as
// parse_timestamp reads them) that hold a value in `obs_column` at some time
// and one in `model_column` at some time, but both in no row; sorted by
// their ids. Rows without a station or a time take no part.
std::vector<UnmetStation> stations_meeting_no_model_time(const Table& table, const std::string& obs_column,
                                                         const std::string& model_column);
// The same of two tables keyed by `id_column` and "time" (the observations'
// and a model's matched records): the stations with a value in both, but at
// no time of one table that the other gives.
std::vector<UnmetStation> stations_meeting_no_model_time(const Table& obs, const std::string& obs_column,
                                                         const Table& model, const std::string& model_column,
                                                         const std::string& id_column);

// A length of time as the warning says it: "30 minutes", "1 hour 15
// minutes", "45 seconds", "2 days 3 hours".
std::string offset_words(Duration d);

// The warning of one comparison (`what`: "Collocated file x.csv", say) whose
// experiments' stations meet no model time, per experiment in order (those
// without such a station left out): how many stations, the first few with
// how far their times are off, and that they have no pair. Empty when no
// experiment has one.
std::string unmet_times_warning(const std::string& what,
                                const std::vector<std::pair<std::string, std::vector<UnmetStation>>>& by_exp);

}  // namespace zem::stations
