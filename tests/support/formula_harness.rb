# Runs a Homebrew formula's install and its test the way brew would, with
# no Homebrew: the few parts of its language the formula uses are stood in
# for here, and anything else it calls fails.
#
#     ruby formula_harness.rb FORMULA UNPACKED PREFIX PROGRAM
#
# Loads FORMULA, runs its install from UNPACKED (the tarball as brew unpacks
# it, inside its one top directory) into PREFIX, then its test with PROGRAM
# in place of the installed one, which is a Mac's: PROGRAM answers as the
# release's program would. Prints what the formula declares, what it
# installed and how its test went as one JSON object.
require "fileutils"
require "json"
require "open3"
require "pathname"

# The file operations of Homebrew's Pathname that an install uses.
class Pathname
  def install(*sources)
    mkpath
    sources.each do |source|
      FileUtils.cp(source, join(File.basename(source)), preserve: true)
      $installed << join(File.basename(source)).relative_path_from($prefix).to_s
    end
  end
end

class Formula
  class << self
    attr_reader :declared, :test_block

    %i[desc homepage url version sha256].each do |field|
      define_method(field) do |value|
        (@declared ||= {})[field] = value
      end
    end

    def depends_on(requirement)
      ((@declared ||= {})[:depends_on] ||= []) << requirement.to_s
    end

    def uses_from_macos(name, *)
      depends_on("uses_from_macos #{name}")
    end

    def test(&block)
      @test_block = block
    end
  end

  def version
    self.class.declared.fetch(:version)
  end

  def prefix
    $prefix
  end

  def bin
    prefix.join("bin")
  end

  def man1
    prefix.join("share/man/man1")
  end

  def shell_output(command)
    output, status = Open3.capture2e(command)
    raise "#{command}: exit status #{status.exitstatus}" unless status.success?

    output
  end

  def assert_equal(expected, actual)
    raise "expected #{expected.inspect}, got #{actual.inspect}" unless expected == actual
  end
end

formula_path, unpacked, prefix, program = ARGV
$prefix = Pathname.new(File.expand_path(prefix))
$installed = []
load formula_path
formula_class = Formula.subclasses.first || Object.const_get(:OrvoNodeInstaller)
formula = formula_class.new
Dir.chdir(unpacked) { formula.install }
installed = $installed.dup
modes = installed.to_h { |path| [path, format("%o", $prefix.join(path).stat.mode & 0o7777)] }

FileUtils.cp(program, formula.bin.join("orvo-node-installer"))
test_result = begin
  formula.instance_exec(&formula_class.test_block)
  "passed"
rescue StandardError => e
  "failed: #{e.message}"
end

puts JSON.generate(formula_class.declared.merge(
                     installed: installed, modes: modes,
                     caveats: formula.respond_to?(:caveats) ? formula.caveats : nil,
                     test: test_result
                   ))
