#pragma once
#include "Shared/DriveAPIError.h"

#include <gtest/gtest.h>

namespace VelmoraTest {

// Runs `body` and answers the DriveAPIError it throws (fails the test when it throws none).
template <typename F>
DriveAPIError apiError(F&& body) {
    try {
        body();
    } catch (const DriveAPIError& error) {
        return error;
    }
    ADD_FAILURE() << "no DriveAPIError";
    return DriveAPIError::invalidResponse();
}

}  // namespace VelmoraTest
