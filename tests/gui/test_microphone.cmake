# The microphone test dialog on the test device layer, and on the JACK test server.
vesk_test(test_microphone SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_microphone.cpp
          LIBS vesk_gui_test_support)
vesk_test(test_microphone_jack SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_microphone_jack.cpp
          LIBS vesk_gui_test_support)
set_tests_properties(test_microphone_jack PROPERTIES RESOURCE_LOCK jack TIMEOUT 120)
