# Whole-process checks driven by shell scripts, with counts small enough for
# every test run; run the scripts by hand with larger counts.
add_test(NAME crash.select_killed_at_random
         COMMAND ${CMAKE_SOURCE_DIR}/tests/crash_test.sh $<TARGET_FILE:vorpel> 25 300)
# The same with the state directory on another file system than HOME, where
# backups are copies; skipped where no second file system can be had.
add_test(NAME crash.select_killed_at_random_state_elsewhere
         COMMAND ${CMAKE_SOURCE_DIR}/tests/crash_test.sh $<TARGET_FILE:vorpel> 25 300 other)
set_tests_properties(crash.select_killed_at_random_state_elsewhere PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# update of the active Profile between two managed sets, and remove of a
# retained one, killed the same way.
add_test(NAME crash.update_killed_at_random
         COMMAND ${CMAKE_SOURCE_DIR}/tests/crash_test.sh $<TARGET_FILE:vorpel> 25 300 home update)
add_test(NAME crash.update_killed_at_random_state_elsewhere
         COMMAND ${CMAKE_SOURCE_DIR}/tests/crash_test.sh $<TARGET_FILE:vorpel> 25 300 other update)
add_test(NAME crash.remove_killed_at_random
         COMMAND ${CMAKE_SOURCE_DIR}/tests/crash_test.sh $<TARGET_FILE:vorpel> 25 300 home remove)
set_tests_properties(crash.update_killed_at_random crash.update_killed_at_random_state_elsewhere
                     crash.remove_killed_at_random PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
add_test(NAME concurrency.selects_serialised_by_lock
         COMMAND ${CMAKE_SOURCE_DIR}/tests/concurrency_test.sh $<TARGET_FILE:vorpel> ${CMAKE_SOURCE_DIR}/tests/fakes 8 25)
set_tests_properties(crash.select_killed_at_random concurrency.selects_serialised_by_lock PROPERTIES TIMEOUT 600)
# Seconds each: left out by `ctest -LE slow`.
set_tests_properties(crash.select_killed_at_random crash.select_killed_at_random_state_elsewhere
                     concurrency.selects_serialised_by_lock
                     PROPERTIES LABELS slow)
# One failing system call at a time under strace during a switch, a
# re-select and an update; every 12th call here, every call by hand.
add_test(NAME fault_sweep.select_and_update_with_failing_calls
         COMMAND ${CMAKE_SOURCE_DIR}/tests/fault_sweep_test.sh $<TARGET_FILE:vorpel> ${CMAKE_SOURCE_DIR}/tests/fakes 12)
add_test(NAME fault_sweep.select_and_update_with_failing_calls_state_elsewhere
         COMMAND ${CMAKE_SOURCE_DIR}/tests/fault_sweep_test.sh $<TARGET_FILE:vorpel> ${CMAKE_SOURCE_DIR}/tests/fakes 12 other)
set_tests_properties(fault_sweep.select_and_update_with_failing_calls
                     fault_sweep.select_and_update_with_failing_calls_state_elsewhere
                     PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS slow)
# Links put in place of HOME parents and content-root directories during
# pacman and during a large copy; every case several times here.
add_test(NAME link_race.links_swapped_in_during_a_switch
         COMMAND ${CMAKE_SOURCE_DIR}/tests/link_race_test.sh $<TARGET_FILE:vorpel> 27)
# A power cut under the state directory (a loop-device ext4 shut down
# without another write) at every third kill point of a switch; skipped
# without root, loop devices, mkfs.ext4 or strace.
add_test(NAME power_cut.state_on_a_file_system_cut_mid_switch
         COMMAND ${CMAKE_SOURCE_DIR}/tests/power_cut_test.sh $<TARGET_FILE:vorpel> 3)
set_tests_properties(link_race.links_swapped_in_during_a_switch power_cut.state_on_a_file_system_cut_mid_switch
                     PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS slow)
