# The cover tests draw their pictures with Qt and write the JPEG no Qt writer makes with libjpeg.
pkg_check_modules(TEST_LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
target_link_libraries(test_cover PRIVATE Qt6::Gui PkgConfig::TEST_LIBJPEG)
set_tests_properties(test_cover PROPERTIES TIMEOUT 240)
