#!/bin/ksh
# @ job_name = alljob
# @ cluster_list = c1
# @ job_type = parallel
# @ executable = /bin/prog
# @ arguments = -x 1 -y "two words" a=b
# @ input = /dev/null
# @ output = out.$(jobid).$(stepid)
# @ error = err.$(jobid)
# @ cluster_output_file = /l/out,/r/out
# @ cluster_input_file = /l/in1,/r/in1
# @ cluster_input_file = /l/in2,/r/in2
# @ initialdir = /tmp/work
# @ notify_user = alice@example.com
# @ startdate = 12/31/2030 23:15:00
# @ user_priority = 50
# @ image_size = 512 mb
# @ class = batch
# @ hold = user
# @ account_no = acct7
# @ environment = COPY_ALL; X=a=b
# @ env_copy = master
# @ shell = /bin/ksh
# @ group = grpA
# @ step_name = first
# @ number = 3
# @ comment = all, statements {here}
# @ notification = error
# @ checkpoint = interval
# @ restart_from_ckpt = yes
# @ restart = no
# @ restart_on_same_nodes = yes
# @ coschedule = yes 
# @ requirements = (Arch == "x86_64") &&  (Disk >= 1000) &&  (Memory >= 512) && (Machine == {"a" "b"} ) && (Feature == "f1") && (Feature == "f2") && (Pool == 1) && (Pool == 2) &&  (MZ_Version >= "3.1")
# @ preferences = (Disk >= 1000) && (Memory >= 512)
# @ Cpu_Limit = 1:00:00,30:00
# @ Core_Limit = 1gb,512mb
# @ Data_Limit = 2 gb
# @ As_Limit = unlimited
# @ Nproc_Limit = 128,64
# @ Memlock_Limit = 64 kb
# @ Locks_Limit = 100
# @ Nofile_Limit = 1024,512
# @ File_Limit = 10 mb
# @ Stack_Limit = 8mb
# @ Rss_Limit = 3w
# @ job_cpu_limit = 2:00:00
# @ wall_clock_limit = 3:00:00,2:30:00
# @ node_usage = not_shared
# @ resources = ConsumableCpus(2) ConsumableMemory(512 mb)
# @ node = 2,4
# @ tasks_per_node = 8
# @ network.MPI = sn_all,shared,US,high,instances=2,rcxtblocks=4
# @ network.VOLI = sn_single,,IP,,instances=max
# @ ckpt_file = /ckpt/file
# @ ckpt_dir = /ckpt
# @ ckpt_execute_dir = /ckpt/exec
# @ ckpt_time_limit = 10:00,5:00
# @ large_page = M
# @ bulkxfer = yes
# @ rset = rset_mcm_affinity
# @ mcm_affinity_options = mcm_mem_pref mcm_sni_none mcm_accumulate
# @ smt = as_is
# @ queue

# @ job_type = Zorbane
# @ executable = /bin/zb
# @ step_name = second
# @ dependency = (first == 0) || (first >= 2)
# @ notification = never
# @ coschedule = no 
# @ zb_shape = 2x2x4
# @ zb_rotate = false
# @ zb_connection = prefer_torus
# @ zb_requirements = (Memory >= 1024)
# @ queue

# @ job_type = parallel
# @ executable = /bin/blocked
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ blocking = unlimited
# @ total_tasks = 16
# @ queue

# @ job_type = MPICH
# @ executable = /bin/mpich
# @ notification = start
# @ checkpoint = yes
# @ coschedule = no 
# @ task_geometry = {(0,3) (1,2)}
# @ network.MPI_VOLI = sn_all,not_shared,US,low
# @ queue

# @ job_type = Zorbane
# @ executable = /bin/zbsize
# @ notification = complete
# @ coschedule = no 
# @ zb_size = 32
# @ zb_connection = torus
# @ queue

# @ job_type = Zorbane
# @ executable = /bin/zbpart
# @ notification = complete
# @ coschedule = no 
# @ zb_partition = PART01
# @ queue


echo "script line one"
exit 0
