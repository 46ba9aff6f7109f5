# The PostgreSQL back end of the store (libpq), which openStore() hands
# "postgresql://" and "postgres://" URLs to.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
qorva_library(qorva_collector_pg collector SOURCES store_pg.cpp DEPS qorva_base PkgConfig::LIBPQ)

# The store's contract, run against both back ends; it starts a PostgreSQL 15
# server of its own (testing/pgserver.py).
if(QORVA_BUILD_TESTS)
  find_package(SQLite3 REQUIRED)
  add_executable(collector_store_test store_test.cpp)
  target_compile_definitions(collector_store_test PRIVATE QORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(collector_store_test PRIVATE ${QORVA_COLLECTOR_STORE_LIB} qorva_collector_pg
                        SQLite::SQLite3 qorva_testing GTest::gtest GTest::gtest_main)
  # One CTest test for the whole table, so that the server starts once.
  add_test(NAME collector.store COMMAND collector_store_test)
  set_tests_properties(collector.store PROPERTIES
    TIMEOUT 600
    ENVIRONMENT_MODIFICATION "SSL_CERT_FILE=unset:;SSL_CERT_DIR=unset:")
endif()
