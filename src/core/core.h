#pragma once
// The helpers every module shares.
#include "app_handle.h"
#include "env.h"
#include "log.h"
#include "process.h"
#include "result.h"
#include "thread.h"
#include "unique_fd.h"
#include "utf8.h"
