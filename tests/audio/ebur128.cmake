# The tests that check the meter and the exports against libebur128.
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
foreach(t test_meter test_written_loudness test_loudness test_mp3_parts)
    target_link_libraries(${t} PRIVATE PkgConfig::EBUR128)
endforeach()
