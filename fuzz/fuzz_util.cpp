#include "fuzz_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

// libFuzzer's -close_fd_mask points standard error at /dev/null once it has
// started, to silence the code under test; a failed check must still be
// read, so it goes to a copy of standard error taken before that.
static const int report_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

void fuzz_check(bool ok, const char *what, const char *file, int line)
{
	if (ok)
		return;
	dprintf(report_fd >= 0 ? report_fd : STDERR_FILENO, "%s:%d: check failed: %s\n", file, line, what);
	abort();
}

[[noreturn]] static void fuzz_fail(const char *what)
{
	perror(what);
	exit(1);
}

static std::vector<std::string> temp_dirs;

static void fuzz_remove_temp_dirs(void)
{
	for (const std::string &dir : temp_dirs) {
		if (DIR *d = opendir(dir.c_str())) {
			while (struct dirent *e = readdir(d))
				if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
					unlink((dir + "/" + e->d_name).c_str());
			closedir(d);
		}
		rmdir(dir.c_str());
	}
}

std::string fuzz_temp_dir(const char *tag)
{
	std::string tmpl = std::string("/tmp/") + tag + ".XXXXXX";
	if (!mkdtemp(tmpl.data()))
		fuzz_fail("mkdtemp()");
	if (temp_dirs.empty())
		atexit(fuzz_remove_temp_dirs);
	temp_dirs.push_back(tmpl);
	return tmpl;
}

int fuzz_lowest_free_fd(void)
{
	int fd = dup(0);
	if (fd >= 0)
		close(fd);
	return fd;
}

bool fuzz_take_record(const uint8_t **data, size_t *size, const uint8_t **rec, size_t *len)
{
	if (*size < 2)
		return false;
	size_t want = size_t((*data)[0]) | size_t((*data)[1]) << 8;
	*data += 2;
	*size -= 2;
	*len = want < *size ? want : *size;
	*rec = *data;
	*data += *len;
	*size -= *len;
	return true;
}
