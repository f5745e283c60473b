// The tables of cases. Each row has a `name`, which names the row's case
// (INSTANTIATE_TEST_SUITE_P(..., row_name())) and stands for the row where
// gtest prints it. A table file brings the printer into the namespace of its
// rows: `using testing_support::operator<<;`.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace testing_support {

struct row_name {
    template <typename Row> std::string operator()(const ::testing::TestParamInfo<Row> &info) const
    {
        return info.param.name;
    }
};

template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype(os << row.name)
{
    return os << row.name;
}

} // namespace testing_support
