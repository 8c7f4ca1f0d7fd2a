# Imported targets for the system libraries, each found once. Packages link these names.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
# ICU also carries the IANA time zone database the program uses (config/time_zone.h).
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(fmt REQUIRED)
# Headers only: Beast's HTTP/1.1 parser and serializer for the local command channel.
find_package(Boost 1.74 REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBACL REQUIRED IMPORTED_TARGET libacl)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
# The one XML reader, for the appliance API that answers in XML.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
# Installer databases (msitools' libmsi), read by the self-update.
pkg_check_modules(LIBMSI REQUIRED IMPORTED_TARGET libmsi-1.0)

# What only the tests and benchmarks use.
if(CORVANE_TESTS)
  find_package(GTest REQUIRED)
  # In-process fake HTTPS servers of the tests.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  # PAM, whose pam_group module the tests of who holds a group ask what a login gives.
  pkg_check_modules(PAM REQUIRED IMPORTED_TARGET pam)
  find_package(benchmark QUIET)
endif()
