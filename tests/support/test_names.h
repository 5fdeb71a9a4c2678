// The names that the test files of this project use again and again, declared
// once: the JSON type, the error codes, both peers (the fake control plane and a
// real devplane), the harness that runs quelt, and the matchers.
#pragma once

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "error.h"
#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"

using quelt::Code;
using quelt::json;
using quelt::test::Devplane;
using quelt::test::FakePlane;
using quelt::test::quelt_at;
using quelt::test::quelt_in;
using quelt::test::quelt_with;
using quelt::test::read_file;
using quelt::test::Recorded;
using quelt::test::Reply;
using quelt::test::run;
using quelt::test::run_quelt;
using quelt::test::source_dir;
using quelt::test::RunOptions;
using quelt::test::RunResult;
using quelt::test::temp_dir;
using quelt::test::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
