#pragma once
// The FFmpeg side in one include: the runner, the render and export of the mix, the import.

#include "audio/ffmpeg_runner.h"
#include "audio/import.h"
#include "audio/render.h"
