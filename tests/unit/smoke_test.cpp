/*
 * Checks that the C-linkage company name function returns the expected text.
 */
#include <gtest/gtest.h>
#include <cstring>
extern "C" const char* getCompanyNameString();
TEST(Identity, CompanyName) { EXPECT_STREQ("Marlstone Data", getCompanyNameString()); }
