# The Debian package: `./run.sh --package` builds it with the packaged-build option on. Installed
# with `apt-get install ./vesk-vorovera_*.deb`, which pulls in what the program runs with.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk-vorovera)
set(CPACK_PACKAGE_VENDOR VESK)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Estúdio de voz para iniciantes, em português do Brasil")
set(CPACK_PACKAGE_DESCRIPTION
    "Teste o microfone, grave, ouça, corte e trate sua voz e salve o resultado em MP3, WAV ou\n\
FLAC. O projeto é salvo depois de cada mudança e bloco a bloco durante a gravação.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VESK")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links (Qt 6 Widgets, Network, PortAudio, libsndfile, SQLite, OpenSSL's
# libcrypto, the C++ runtime) come from dpkg-shlibdeps with the versions they were built against;
# the programs and data it only runs or reads are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, qt6-wayland")

include(CPack)
