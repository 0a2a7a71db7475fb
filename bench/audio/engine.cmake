# The engine benchmark drives the recorder through the test device layer.
target_link_libraries(bench_engine PRIVATE vesk_test_devices)
