/* The C interface of the vastrel engine. Every export begins with VSR_. */
#ifndef VASTREL_ENGINE_H
#define VASTREL_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VSR_API __declspec(dllexport)
#else
#define VSR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* VASTREL_ENGINE_H */
