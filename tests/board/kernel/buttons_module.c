// SPDX-License-Identifier: GPL-2.0
/*
 * A stand-in for the device's buttons driver, for the board test: a
 * character device "buttons" whose state query 0x80046b04 copies a
 * two-field report (button id, then state) to the caller. The report, a
 * failure of the query and a wait before it answers are set through the
 * module's parameters under
 * /sys/module/buttons_module/parameters.
 *
 * The major number is dynamic: on the test kernel 254 is already taken at
 * boot (gpiochip), so the test creates /dev/buttons with the major this
 * module gets, read from /proc/devices.
 */
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/types.h>
#include <linux/uaccess.h>

/*
 * The device's request number, as its programs use it: the size field says
 * 4 bytes although the report has 8, and the whole report is written.
 */
#define BUTTONS_IOC_READ 0x80046b04U

struct button_report {
	s32 button_id;
	s32 state;
};

static int button_id = 2;
module_param(button_id, int, 0644);
MODULE_PARM_DESC(button_id, "button the query reports");

static int state;
module_param(state, int, 0644);
MODULE_PARM_DESC(state, "state the query reports (2: pressed)");

static int query_errno;
module_param(query_errno, int, 0644);
MODULE_PARM_DESC(query_errno, "when not 0, the query fails with this errno");

static int query_delay_ms;
module_param(query_delay_ms, int, 0644);
MODULE_PARM_DESC(query_delay_ms, "the query waits this long before it answers (a hung driver)");

static atomic_t waiting = ATOMIC_INIT(0);

static int get_waiting(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%d\n", atomic_read(&waiting));
}

static const struct kernel_param_ops waiting_ops = { .get = get_waiting };
module_param_cb(waiting, &waiting_ops, NULL, 0444);
MODULE_PARM_DESC(waiting, "queries waiting in query_delay_ms now");

/*
 * The device's programs only query it. A write is taken, as a driver that
 * accepts writes would take it, and counted, so that the test sees one.
 */
static atomic_t writes = ATOMIC_INIT(0);

static int get_writes(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%d\n", atomic_read(&writes));
}

static const struct kernel_param_ops writes_ops = { .get = get_writes };
module_param_cb(writes, &writes_ops, NULL, 0444);
MODULE_PARM_DESC(writes, "writes made to the device since the module was loaded");

static ssize_t buttons_write(struct file *file, const char __user *data, size_t count,
			     loff_t *offset)
{
	atomic_inc(&writes);
	return count;
}

static int major;

/*
 * The device's programs open it read-write and with no other flag; anything
 * else (read-only, non-blocking) is refused so that the test notices.
 * O_LARGEFILE is what a 32-bit C library adds to every open.
 */
static int buttons_open(struct inode *inode, struct file *file)
{
	if ((file->f_flags & ~O_LARGEFILE) != O_RDWR)
		return -EINVAL;
	return 0;
}

static long buttons_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct button_report report;

	if (cmd != BUTTONS_IOC_READ)
		return -ENOTTY;
	if (query_delay_ms > 0) {
		/* A signal, such as the test's SIGKILL, ends the wait. */
		atomic_inc(&waiting);
		msleep_interruptible(query_delay_ms);
		atomic_dec(&waiting);
	}
	if (query_errno > 0)
		return -query_errno;
	report.button_id = button_id;
	report.state = state;
	if (copy_to_user((void __user *)arg, &report, sizeof(report)))
		return -EFAULT;
	return 0;
}

static const struct file_operations buttons_fops = {
	.owner = THIS_MODULE,
	.open = buttons_open,
	.unlocked_ioctl = buttons_ioctl,
	.write = buttons_write,
	.llseek = noop_llseek,
};

static int __init buttons_init(void)
{
	major = register_chrdev(0, "buttons", &buttons_fops);
	if (major < 0)
		return major;
	pr_info("buttons_module: major %d\n", major);
	return 0;
}

static void __exit buttons_exit(void)
{
	unregister_chrdev(major, "buttons");
}

module_init(buttons_init);
module_exit(buttons_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Stand-in for the buttons driver, for tests");
