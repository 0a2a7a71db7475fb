# Device engine tests. Those that talk to the JACK test server share it one at a time (PortAudio
# clients of two tests would see each other's ports) and run alone, so that the load of other
# tests does not make the dummy driver's cycles late.
add_executable(engine_record ${CMAKE_CURRENT_SOURCE_DIR}/engine_record.cpp)
target_link_libraries(engine_record PRIVATE vesk_audio Qt6::Core)
target_compile_definitions(test_jack_crash PRIVATE ENGINE_RECORD="$<TARGET_FILE:engine_record>")
add_dependencies(test_jack_crash engine_record)

set_tests_properties(test_jack test_jack_crash PROPERTIES RESOURCE_LOCK jack RUN_SERIAL TRUE
                     TIMEOUT 240)
set_tests_properties(test_backend test_recorder test_player PROPERTIES TIMEOUT 120)
