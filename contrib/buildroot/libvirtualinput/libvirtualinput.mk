################################################################################
#
# libvirtualinput
#
################################################################################

# scripts/dist.sh writes the version and the .hash from the release
# tarball; scripts/sysroot.sh builds with LIBVIRTUALINPUT_CONF_OPTS below,
# in Buildroot's shape. The project has no host of its own yet:
# example.invalid stands for it.
LIBVIRTUALINPUT_VERSION = 1.0.0
LIBVIRTUALINPUT_SOURCE = libvirtualinput-$(LIBVIRTUALINPUT_VERSION).tar.xz
LIBVIRTUALINPUT_SITE = https://example.invalid/releases
LIBVIRTUALINPUT_LICENSE = LGPL-2.1+
LIBVIRTUALINPUT_LICENSE_FILES = COPYING
LIBVIRTUALINPUT_INSTALL_STAGING = YES
LIBVIRTUALINPUT_DEPENDENCIES = libglib2
LIBVIRTUALINPUT_CONF_OPTS = -DBUILD_TESTING=OFF -DVIRTUAL_INPUT_BUILD_EXAMPLES=OFF -DVIRTUAL_INPUT_DOCS=OFF \
	-DVIRTUAL_INPUT_INSTALLED_TESTS=OFF

# The GIR, typelib and vapi are an install component of their own; the
# target needs the typelib only. The scanner and the compiler are the
# wrappers that gobject-introspection's .pc in staging names.
ifeq ($(BR2_PACKAGE_GOBJECT_INTROSPECTION),y)
LIBVIRTUALINPUT_DEPENDENCIES += gobject-introspection host-vala
LIBVIRTUALINPUT_CONF_OPTS += -DVIRTUAL_INPUT_INTROSPECTION=ON -DVIRTUAL_INPUT_VAPI=ON

define LIBVIRTUALINPUT_INSTALL_INTROSPECTION_STAGING
	DESTDIR=$(STAGING_DIR) $(BR2_CMAKE) --install $(@D) --component introspection
endef
LIBVIRTUALINPUT_POST_INSTALL_STAGING_HOOKS += LIBVIRTUALINPUT_INSTALL_INTROSPECTION_STAGING

define LIBVIRTUALINPUT_INSTALL_TYPELIB_TARGET
	$(INSTALL) -D -m 0644 $(@D)/VirtualInput-1.0.typelib \
		$(TARGET_DIR)/usr/lib/girepository-1.0/VirtualInput-1.0.typelib
endef
LIBVIRTUALINPUT_POST_INSTALL_TARGET_HOOKS += LIBVIRTUALINPUT_INSTALL_TYPELIB_TARGET
else
LIBVIRTUALINPUT_CONF_OPTS += -DVIRTUAL_INPUT_INTROSPECTION=OFF -DVIRTUAL_INPUT_VAPI=OFF
endif

$(eval $(cmake-package))
