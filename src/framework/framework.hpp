#pragma once
// Everything a simulator module needs from the application framework.

#include "framework/app.hpp"
#include "framework/commands.hpp"
#include "framework/diagnostics.hpp"
#include "framework/entity.hpp"
#include "framework/events.hpp"
#include "framework/hierarchy.hpp"
#include "framework/math.hpp"
#include "framework/query.hpp"
#include "framework/reflect.hpp"
#include "framework/schedule.hpp"
#include "framework/state.hpp"
#include "framework/system.hpp"
#include "framework/tasks.hpp"
#include "framework/time.hpp"
#include "framework/window_host.hpp"
#include "framework/world.hpp"
