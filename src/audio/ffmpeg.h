#pragma once
// The FFmpeg side in one include: the runner, the render and export of the mix, the import.

#include "ffmpeg_runner.h"
#include "import.h"
#include "render.h"
