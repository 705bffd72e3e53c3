# Included by CTest after the test lists: the tests that mostly wait for real
# time-outs (30 to 120 s) start first, the longest first, so the rest of the
# suite runs beside them even in a fresh build folder without cost data.
set_tests_properties(DeadPeer.SilentBrowserNetworkEndsTheStreamAndStopsTheServer PROPERTIES COST 6000)
set_tests_properties(StreamTest.StalledAdbRequestsEndTheDeploymentAtItsDeadline PROPERTIES COST 3000)
# web_front_still_screen (about 75 s) has its COST where it is added, in
# tests/web/CMakeLists.txt: this file is read before that folder's tests exist.
