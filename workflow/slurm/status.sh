#!/bin/sh
# Snakemake's cluster-status command: prints success, running or failed for one Slurm job, so that
# a job Slurm ends by itself (its time limit, scancel, out of memory, a node lost) ends the run
# instead of being waited for for ever. Asks the accounting (sacct) where there is one, otherwise
# the controller (scontrol), which forgets a job some minutes after it ends.
#
# usage: status.sh JOBID
set -u
job=${1:?usage: status.sh JOBID}
# sbatch --parsable prints JOBID;CLUSTER on a federation of clusters.
job=${job%%;*}
case $job in *[!0-9_.]* | '') echo "status.sh: job '$job': not a Slurm job id" >&2; exit 1 ;; esac

state=$(sacct --noheader --parsable2 --allocations --format=State --jobs="$job" 2>/dev/null | head -n 1)
if [ -z "$state" ]; then
  state=$(scontrol show job --oneliner "$job" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p')
fi
# "CANCELLED by 0" and the like: the first word is the state.
state=${state%% *}
case $state in
  COMPLETED) echo success ;;
  PENDING | CONFIGURING | RUNNING | COMPLETING | SUSPENDED | REQUEUED | REQUEUE_HOLD | \
    REQUEUE_FED | RESIZING | SIGNALING | STAGE_OUT | STOPPED | RESV_DEL_HOLD | SPECIAL_EXIT)
    echo running ;;
  '')
    # Neither knows the job: the controller has forgotten it and there is no accounting. Its
    # result cannot be known, so it counts as failed (waiting would never end).
    echo "status.sh: job $job: unknown to sacct and scontrol" >&2
    echo failed ;;
  *) echo failed ;;
esac
