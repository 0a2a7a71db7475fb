# The kill tests run a job in a helper process and kill it with SIGKILL midway.
add_executable(job_helper ${CMAKE_CURRENT_SOURCE_DIR}/job_helper.cpp)
target_link_libraries(job_helper PRIVATE vesk_audio Qt6::Core)
target_compile_definitions(test_kills PRIVATE JOB_HELPER="$<TARGET_FILE:job_helper>")
add_dependencies(test_kills job_helper)
set_tests_properties(test_kills PROPERTIES TIMEOUT 240)
