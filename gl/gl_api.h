// The one place that brings in the OpenGL entry points (GLEW on both platforms).
#pragma once
#include <GL/glew.h>
