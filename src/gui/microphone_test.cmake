# The microphone test dialog.
target_sources(vesk_gui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/microphone_test.h
    ${CMAKE_CURRENT_LIST_DIR}/microphone_test.cpp)
