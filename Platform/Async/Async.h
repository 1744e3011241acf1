#pragma once
// The application's runtime: tasks on the main thread, their waits, and the races between them.
#include "Platform/Async/Awaitables.h"
#include "Platform/Async/EventLoop.h"
#include "Platform/Async/MainExecutor.h"
#include "Platform/Async/Race.h"
#include "Platform/Async/Task.h"
