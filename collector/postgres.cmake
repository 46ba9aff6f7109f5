# The store's contract, run against both back ends (SQLite and the PostgreSQL
# store of store_pg.cpp) as one CTest test, so that the PostgreSQL 15 server it
# starts itself (testing/pgserver.py) starts once.
if(QORVA_BUILD_TESTS)
  add_executable(collector_store_test store_test.cpp store_rollups_test.cpp)
  target_compile_definitions(collector_store_test PRIVATE QORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(collector_store_test PRIVATE qorva_collector qorva_testing GTest::gtest
                        GTest::gtest_main)
  add_test(NAME collector.store COMMAND collector_store_test)
  set_tests_properties(collector.store PROPERTIES
    TIMEOUT 600
    ENVIRONMENT_MODIFICATION "SSL_CERT_FILE=unset:;SSL_CERT_DIR=unset:")
endif()
