// What sim_fixture.cpp takes from the platform's part of the simulator
// fixture (sim_fixture_posix.cpp, sim_fixture_win.cpp).
#pragma once

#include <string>

namespace hexra::test::detail {

unsigned current_process_id();

// A fresh, empty directory for one simulator, as this process names it.
std::string make_sim_dir();

}  // namespace hexra::test::detail
